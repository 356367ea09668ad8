#include "main/driver.h"

using namespace plx;

int main(int argc, char** argv) {
    return driverMain(argc, argv);
}
