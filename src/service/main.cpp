#include "service/kwmon.h"

int main(int argc, char **argv) { return kwmon_entry(argc, argv); }
