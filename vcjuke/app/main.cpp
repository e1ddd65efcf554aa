// vcjuke: the Melodrift music bot for the Hollerwire 3 voice chat.
#include "app/shutdown.h"
#include "app/startup.h"

int main(int argc, char** argv) {
    vcjuke::ExitProcess(vcjuke::RunMain(argc, argv));
}
