/*
 * Passes the arguments to the dispatcher, whose result becomes the exit status.
 */
#include "dwo_main.h"

int main(int argc, char **argv) { return dwo_fota_reco_main(argc, argv); }
