#include "desktop/app/desktop_main.hpp"

int main(int argc, char** argv) { return desktop::app::desktop_main(argc, argv); }
