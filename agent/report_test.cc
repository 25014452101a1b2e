#include "agent/report.h"
