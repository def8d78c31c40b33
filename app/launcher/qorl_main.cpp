// The desktop program `qorl`: the launcher, or with "qorl-serve" (packaged) the server.
#include "app/launcher/desktop.h"

int main(int argc, char** argv) { return qorl::desktop::main(argc, argv); }
