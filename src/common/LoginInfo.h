#pragma once
// Server address, account and profile of the signed-in user. The state store
// holds one; the cloud service client holds a member of the same type.
#include <cstdint>
#include <string>

struct LoginInfo {
    std::string server_address;  // "https://<host>:<port>" of a self-hosted server
    std::string hostline_host;
    uint16_t hostline_port = 0;
    std::string account_name;  // also the settings group of the account's values
    std::string account_password;
    uint32_t keep_login = 1;  // the sign-in reply's "stay_login"
    std::string third_text;
    std::string profile_name;   // "name"
    std::string main_alias;     // "znb_alias"
    std::string support_alias;  // "qap_alias"
    // Written and read by the cloud service client and the session window.
    uint32_t number1 = 30000;
    uint32_t number2 = 10000;
    uint32_t number3 = 60000;
    std::string text1 = "0x707";
};
