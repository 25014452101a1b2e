#include "agent/collectors.h"
