#include "app/app.h"

int dk_app_main(int, char**) { return 0; }
