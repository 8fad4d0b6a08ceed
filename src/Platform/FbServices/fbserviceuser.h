// One account as the service manager sees it; texts are UTF-8 byte strings.
#pragma once

#include <string>

struct FbServiceUser
{
    std::string userName;
    std::string password;
    int userId = 0;
    int groupId = 0;
};
