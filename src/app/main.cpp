/*
 * Enters `run` with its default options; command-line arguments are not read.
 */
#include "app/run.hpp"

int main() { zephlor::run(); }
