/*
 * Both members are defaulted; all behaviour comes from the base server.
 */
#include "Replication/Network/Server/base/replserverbase.h"

ReplServerBase::ReplServerBase() = default;

ReplServerBase::~ReplServerBase() = default;
