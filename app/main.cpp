// tovik-app: the desktop program. It takes no arguments.
#include "app/gtk_app.hpp"

int main() { return tovik_app_lib::run(); }
