/*
 * Passes the process's arguments to client::Main and exits with its result.
 */
#include "client/entry.h"

int main(int argc, char** argv) { return client::Main(argc, argv); }
