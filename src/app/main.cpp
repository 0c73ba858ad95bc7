/*
 * Hands the whole run to dk_app_main, whose return becomes the exit status.
 */
#include "app/app.h"

int main(int argc, char** argv) { return dk_app_main(argc, argv); }
