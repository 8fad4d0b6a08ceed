/*
 * The base `route` leaves the response untouched; subclasses fill it.
 */
#include "Ambrisk/Network/Server/router/httprouterbase.h"

void HttpRouterBase::route() {}
