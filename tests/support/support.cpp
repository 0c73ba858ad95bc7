// shared test helpers; see support/*.h
