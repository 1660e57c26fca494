#include "app/dispatch.h"

namespace quorvel::app {

// The folder, file and download bodies come from their own units; until a unit is linked in,
// its commands stay unknown to the dispatcher.
const CommandBodies& linked_command_bodies() {
    static const CommandBodies bodies = [] {
        CommandBodies table;
        return table;
    }();
    return bodies;
}

} // namespace quorvel::app
