#include "app/win/VirtualTavrinService.h"


bool StartVirtualTavrin(std::unique_ptr<VirtualTavrinService>& service, std::wstring& problem)
{
    service.reset();
    problem.clear();
    return true;
}
