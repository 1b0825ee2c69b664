/*
 * Parses the arguments: 0 after usage or version text, 1 on bad ones; otherwise sends the event
 * and returns its exit code.
 */
#include "qxevent.h"

int main(int argc, char** argv)
{
    qxevent::EventOptions options;
    switch (qxevent::parse_command_line(argc, argv, options)) {
    case qxevent::Parsed::Done:
        return qxevent::kExitOk;
    case qxevent::Parsed::BadArguments:
        return qxevent::kExitUsage;
    case qxevent::Parsed::Send:
        break;
    }
    return qxevent::send_event(options);
}
