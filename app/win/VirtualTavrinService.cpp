/*
 * Lets the program's own device walk find a simulated device by swapping the table of HID calls it
 * goes through. StartVirtualTavrin turns the environment variable into a plan and builds the
 * service, whose constructor publishes itself in g_service and installs the table. The replacement
 * calls then answer from that pointer. EnumInterfaces is the one that tests it for null; the path
 * and attribute calls dereference it directly, so they rely on an enumeration that succeeded while
 * the service lives.
 */
#include "app/win/VirtualTavrinService.h"

#include <cstddef>
#include <vector>

#include "app/win/ConfigResource.h"
#include "core/config/StrHelpers.h"
#include "hid/win/HidWalkCalls.h"
#include "sim/TavrinStarter.h"

namespace {

constexpr wchar_t kVariable[] = L"DAXO_VIRTUAL_TAVRIN";

// The service the walk presents; set while one lives.
const VirtualTavrinService* g_service = nullptr;

HDEVINFO Set()
{
    // The address is just a non-null token: no call here looks inside the handle, so DestroyList
    // has nothing to free.
    return reinterpret_cast<HDEVINFO>(&g_service);
}

HDEVINFO WINAPI ClassDevs(const GUID*, PCWSTR, HWND, DWORD)
{
    return Set();
}

BOOL WINAPI EnumInterfaces(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD index, PSP_DEVICE_INTERFACE_DATA)
{
    if (index == 0 && g_service != nullptr && g_service->present())
        return TRUE;
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
}

DWORD DetailSize()
{
    // Counted in bytes from the path's offset, with one more character for the NUL: a 20-character
    // path needs 4 + 21 * 2 = 46.
    return static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                              (g_service->path().size() + 1) * sizeof(wchar_t));
}

BOOL WINAPI InterfaceDetail(HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                            DWORD detailSize, PDWORD requiredSize, PSP_DEVINFO_DATA)
{
    if (requiredSize != nullptr)
        *requiredSize = DetailSize();
    // A caller can ask with no buffer first: it gets the size along with this failure, then calls
    // again with enough room.
    if (detail == nullptr || detailSize < DetailSize()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const std::wstring& path = g_service->path();
    // copy writes no terminator, so the next line adds it; the size check above left room for it.
    path.copy(detail->DevicePath, path.size());
    detail->DevicePath[path.size()] = L'\0';
    return TRUE;
}

BOOL WINAPI DestroyList(HDEVINFO)
{
    return TRUE;
}

BOOLEAN WINAPI Attributes(HANDLE, PHIDD_ATTRIBUTES attributes)
{
    attributes->VendorID = g_service->vendorId();
    attributes->ProductID = g_service->productId();
    attributes->VersionNumber = 0x0100;
    return TRUE;
}

// The pipe has no HID descriptor: the capabilities of a 33-byte report device.
BOOLEAN WINAPI PreparsedData(HANDLE, PHIDP_PREPARSED_DATA* data)
{
    *data = reinterpret_cast<PHIDP_PREPARSED_DATA>(&g_service);
    return TRUE;
}

NTSTATUS WINAPI Caps(PHIDP_PREPARSED_DATA, PHIDP_CAPS caps)
{
    *caps = HIDP_CAPS{};
    caps->InputReportByteLength = 33;
    caps->OutputReportByteLength = 33;
    return HIDP_STATUS_SUCCESS;
}

BOOLEAN WINAPI FreePreparsed(PHIDP_PREPARSED_DATA)
{
    return TRUE;
}

const HidWalkCalls& VirtualWalk()
{
    static const HidWalkCalls calls = {SystemHidWalkCalls().getHidGuid, ClassDevs, EnumInterfaces, InterfaceDetail,
                                       DestroyList, Attributes, PreparsedData, Caps, FreePreparsed,
                                       FlushPipeQueue};
    return calls;
}

}  // namespace

VirtualTavrinService::VirtualTavrinService(const sim::TavrinConfig& config, bool present, uint32_t vendorId,
                                           uint32_t productId)
    : m_Pipe(config),
      m_bPresent(present),
      m_VendorId(static_cast<uint16_t>(vendorId)),
      m_ProductId(static_cast<uint16_t>(productId))
{
    // Set before the table goes in, so a walk through the new calls finds the service; m_Pipe,
    // which supplies the path, is already built.
    g_service = this;
    SetActiveHidWalkCalls(VirtualWalk());
}

VirtualTavrinService::~VirtualTavrinService()
{
    // The reverse of the constructor: the table goes back before the pointer is cleared, and
    // m_Pipe is destroyed after this body.
    SetActiveHidWalkCalls(SystemHidWalkCalls());
    g_service = nullptr;
}

bool StartVirtualTavrin(std::unique_ptr<VirtualTavrinService>& service, std::wstring& problem)
{
    // The old service must go first: destroyed by the assignment below, it would clear g_service
    // and remove the table its successor had just installed.
    service.reset();
    const DWORD length = GetEnvironmentVariableW(kVariable, nullptr, 0);
    if (length == 0)
        return true;
    std::vector<wchar_t> value(length, L'\0');
    GetEnvironmentVariableW(kVariable, value.data(), length);
    // The options are ASCII; anything else is refused by the parser as it is.
    std::string text;
    for (const wchar_t* c = value.data(); *c != L'\0'; ++c)
        text += *c < 0x80 ? static_cast<char>(*c) : '?';

    TavrinRequest request;
    std::string error;
    if (!ParseSimOptionText(text, request.sim, error)) {
        problem = std::wstring(kVariable) + L": " + StrConvert::Utf8ToWide(error);
        return false;
    }

    // The device takes its shape from the document the program carries; the
    // dialog reads it again, and shows its lines, when it starts.
    NullLog discard;
    UpdaterSettings settings = UpdaterSettings::WindowsDefaults();
    const bool configured = ReadConfigResource(settings, discard);
    std::vector<TavrinPlan> plans;
    // A failed read may leave settings partly filled, so the plan then starts from
    // default-constructed ones.
    if (PlanTavrins(configured ? settings : UpdaterSettings(), request, plans) != TavrinStart::Planned) {
        problem = std::wstring(kVariable) +
                  L": can't simulate this configuration: its sections reach past the 24-bit flash addresses";
        return false;
    }
    // The ids as far as the document was read, which are the ones the dialog looks for.
    service = std::make_unique<VirtualTavrinService>(plans[0].config, !request.sim.absent, settings.m_iVID,
                                                     settings.m_iPID);
    return true;
}
