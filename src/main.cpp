// Process entry: everything happens in cli::main.
#include "cli/main.h"

int main(int argc, char** argv) { return vexa::cli::main(argc, argv); }
