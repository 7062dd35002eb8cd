#include "application.h"

int main(int argc, char** argv) { return norvaneRun(argc, argv); }
