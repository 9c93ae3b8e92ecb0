// SPDX-License-Identifier: MIT
// inputecho: formatted reading and writing on the console.
//
// Three questions, each on a prompt line of its own: a whole number (the
// age, read like "%d"), a decimal number ("%lf") and one word ("%s", at most
// 15 characters). Then the three answers come back in three report lines.
// Try a decimal comma (3,5): the number stops at the comma, which becomes
// the name. Try a long name or two words: only the first 15 characters of the
// first word arrive. The decimal point stays a point whatever LANG says,
// because the program never changes its locale.
#include <cstdio>
#include <cstdlib>

#include "common/read_number.h"

int main()
{
    std::printf("Wie alt bist du? : ");
    int age = 0;
    if (read_number(age) != read_result::number) {
        std::printf("Fehlerhafte Eingabe\n");
        return EXIT_FAILURE;
    }

    std::printf("Gib Kommazahl ein :  ");
    double number = 0;
    // The decimal number is read with scanf's own "%lf", the conversion this
    // dialogue is about, so it behaves exactly as a student's scanf would:
    // it stops at a comma, and a value too large for a double reads as inf.
    if (std::scanf("%lf", &number) != 1) { // NOLINT(cert-err34-c)
        std::printf("Fehlerhafte Eingabe\n");
        return EXIT_FAILURE;
    }

    std::printf("Wie ist dein Name?:  ");
    // Room for 15 characters and the terminator; the rest of a longer word is never read.
    char name[16];
    if (std::scanf("%15s", name) != 1) {
        std::printf("Fehlerhafte Eingabe\n");
        return EXIT_FAILURE;
    }

    std::printf("Du bist so alt: %d\n ", age);
    std::printf("Kommazahl lautet: %lf\n ", number);
    std::printf("Der haesslichste Name auf der Welt ist: %s \n ", name);
    return EXIT_SUCCESS;
}
