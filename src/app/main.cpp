// quarn: the desktop application.
#include "app/startup.hpp"

int main(int argc, char** argv) {
    quarn::app::run(argc, argv);
}
