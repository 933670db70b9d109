#import <Cocoa/Cocoa.h>

#include "app/mac/Launch.h"

int main(int argc, const char* argv[]) {
    int status = 0;
    if (!PrepareLaunch(status)) return status;
    return NSApplicationMain(argc, argv);
}
