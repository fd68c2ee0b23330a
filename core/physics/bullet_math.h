// Conversions between glm and Bullet's vector and quaternion types, for the physics layer's own
// sources only (it includes Bullet).
#pragma once
#include <LinearMath/btQuaternion.h>
#include <LinearMath/btVector3.h>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

namespace Lumbra::Core::PhysicsMath
{
inline btVector3 to_bullet(const glm::vec3& v)
{
  return btVector3(v.x, v.y, v.z);
}
inline glm::vec3 to_glm(const btVector3& v)
{
  return glm::vec3(v.x(), v.y(), v.z());
}
inline btQuaternion to_bullet(const glm::quat& q)
{
  return btQuaternion(q.x, q.y, q.z, q.w);
}
inline glm::quat to_glm(const btQuaternion& q)
{
  return glm::quat(q.w(), q.x(), q.y(), q.z());
}
} // namespace Lumbra::Core::PhysicsMath
