/*
 * Hands argc and argv to entry_main and returns its exit status.
 */
#include "app/entry.hpp"

int main(int argc, char** argv) {
    return morvish::entry_main(argc, argv);
}
