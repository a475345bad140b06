/*
 * Entry point; the whole run and its exit status come from run_app.
 */
#include "run_app.h"

int main(int argc, char** argv) { return wovo::run_app(argc, argv); }
