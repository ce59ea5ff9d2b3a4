#include "main/run_proxy.h"

int main(int argc, char** argv) { return tarnwick::main::run_main(argc, argv); }
