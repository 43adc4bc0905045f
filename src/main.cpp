#include "app.hpp"

int main() { return app::run(); }
