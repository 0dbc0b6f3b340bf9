// vivevezazo: the control tool of a korvane cluster.

#include "cmd/vivevezazo/cmd/root.h"

int main(int argc, char** argv) { return vvz::cmd::vivevezazo::cmd::NewCommandMain()->Execute(argc, argv); }
