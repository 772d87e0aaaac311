#ifndef CARD_INTERFACENAMES_H
#define CARD_INTERFACENAMES_H

namespace card
{
namespace interfaces
{

// The look-up keys of the card services, each with the interface it names.
constexpr char CARD[] = "Card";                                         // ICard
constexpr char APPLET_MANAGEMENT_SERVICE[] = "AppletManagementService"; // IAppletManagementService
constexpr char CRYPTOGRAPHY_SERVICE[] = "CryptographyService";          // ICryptographyService
constexpr char CARD_MANAGEMENT_SERVICE[] = "CardManagementService";     // ICardManagementService
constexpr char ASYMMETRIC_KEY_MANAGEMENT_SERVICE[] =
    "AsymmetricKeyManagementService";                             // IAsymmetricKeyManagementService
constexpr char PIN_MANAGEMENT_SERVICE[] = "PinManagementService"; // IPinManagementService
constexpr char FILE_SYSTEM_SERVICE[] = "FileSystemService";       // IFileSystemService
constexpr char FILE_ACCESS_SERVICE[] = "FileAccessService";       // IFileAccessService

} // namespace interfaces
} // namespace card

#endif
