#include "platform/security/service_definition.h"

namespace Service {

ServiceDefinition::ServiceDefinition() : dependencies(8, 0) {}

}  // namespace Service
