#include "ops/mpeg.h"
