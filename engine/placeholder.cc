// Placeholder until the first engine unit lands.
