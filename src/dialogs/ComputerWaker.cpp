/*
 * Fetches the computer's record from the client data, then points one sender at each listed
 * interface in turn; what a send achieves does not enter the returned count.
 */
#include "dialogs/ComputerWaker.h"

#include "core/ClientData.h"
#include "core/GlobalObjects.h"

size_t ComputerWaker::Wake(const std::string& deviceId, const WakeOnLan::SendStep& step) {
    auto data = GetClientData().lock();
    ClientDataServer record;
    if (!data || !data->GetServerInfo(deviceId, record))
        return 0;
    WakeOnLan sender;
    sender.SetSendStep(step);
    for (const ServerInterface& target : record.interface_list) {
        sender.SetTarget(target.mac_addr.c_str(), target.ip_addr.c_str(), target.text3.c_str(),
                         target.port);
        sender.Send();
    }
    return record.interface_list.size();
}
