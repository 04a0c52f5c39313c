/*
 * Passes the command line to garnock::Main, whose result becomes the exit status.
 */
#include "garnock/usage.h"

int main(int argc, char** argv) { return garnock::Main(argc, argv); }
