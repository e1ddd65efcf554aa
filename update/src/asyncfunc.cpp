/*
 * Constructs the task without a QObject parent, leaving its deletion to the job.
 */
#include "asyncfunc.h"

ASyncFunc::ASyncFunc() : QObject(nullptr) {}
