#include "agent/http_client.h"
