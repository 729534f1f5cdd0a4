#include "main/startup.h"

int main(int argc, char** argv) { return mvx::app::run(argc, argv); }
