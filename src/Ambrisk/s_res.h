// Result of one replication step.
#pragma once

struct s_res
{
    int errorCount = 0;
    int recordCount = 0;
    int connectionLost = 0;
};
