/*
 * Hands the command line to `glimmerview::main` and returns its result.
 */
#include "app/cli.h"

int main(int argc, char** argv) {
    return glimmer::glimmerview::main(argc, argv);
}
