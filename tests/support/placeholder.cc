// Placeholder until the first unit lands.
