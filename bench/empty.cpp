// SPDX-License-Identifier: MIT
// The yardstick: a program that does nothing, built like the others.
int main() {}
