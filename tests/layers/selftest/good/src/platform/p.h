#pragma once
int platform_value();
