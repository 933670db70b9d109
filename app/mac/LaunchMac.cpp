/*
 * Lets every launch go ahead, with the exit status zero.
 */
#include "app/mac/Launch.h"

bool PrepareLaunch(int& status) {
    status = 0;
    return true;
}
