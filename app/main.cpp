#include <string>
#include <vector>

#include "app/startup.h"

int main(int argc, char** argv) { return qv::run_agent(std::vector<std::string>(argv, argv + argc)); }
