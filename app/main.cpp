#include "app/startup.h"

int main(int argc, char** argv) { return qv::run_agent(argc, argv); }
