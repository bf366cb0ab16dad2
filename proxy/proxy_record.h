#pragma once
// The record's life where the switch and the restore change it.

#include "settings/config.h"
#include "settings/settings.h"

// The record forgotten: no switch on record. PrevEnable and PrevServer stay,
// as an older program left them.
Config forgotten(Config record);

// A lost record is forgotten once the manual proxy in force is no longer the
// one in force when it was lost (the user has set their own since); true
// when it was. One that named none takes the one in force now.
bool lostRecordLetGo(Settings& settings);
