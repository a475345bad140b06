#include "run_app.h"

int main() { return wovo::run_app(); }
