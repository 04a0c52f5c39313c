/*
 * Passes the process arguments to garnock::Main and returns its result.
 */
#include "garnock/cmd/usage.h"

int main(int argc, char** argv) { return garnock::Main(argc, argv); }
