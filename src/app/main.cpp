#include "lib/app/run.hpp"

int main() { zephlor::run(); }
