/*
 * Program entry: all work and the exit status come from dk_client_main.
 */
#include "client/client.h"

int main(int argc, char** argv) { return dk_client_main(argc, argv); }
