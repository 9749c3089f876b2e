/*
 * Process entry point; passes argc and argv unchanged to lumivar::Main and returns its status as
 * the exit code.
 */
#include "main.h"

int main(int argc, char** argv) { return lumivar::Main(argc, argv); }
