#include "server/startup/startup.h"

int main(int argc, char** argv) { kovra::RunStartup(argc, argv); }
