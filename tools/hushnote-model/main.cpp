/*
 * Runs the model tool on argv, drawing progress bars when stdout is a terminal.
 */
#include "tools/hushnote-model/ModelTool.h"

#include <unistd.h>

#include <iostream>

int main(int argc, char** argv)
{
    return hushnote::tools::runModelTool(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr,
        ::isatty(STDOUT_FILENO) == 1);
}
